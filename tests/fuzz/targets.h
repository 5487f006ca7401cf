#pragma once

// Entry points of the fuzz targets. Each takes arbitrary bytes, runs them through one part of the
// service and checks properties of what comes out; it returns a description of the first broken
// property, or nothing. The libFuzzer programs (bench/fuzz.sh) abort on a finding; the corpus
// test (corpus_test.cpp) runs the saved inputs of every target through the same functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

using Finding = std::optional<std::string>;

// The session cookie: decoding a raw value, encoding a map and decoding it again, and finding
// the cookie among Cookie headers.
Finding Cookie(std::string_view data);
// Request-body binding with the shapes of the status change and the sign-in.
Finding Bind(std::string_view data);
// The route table: matching, the trailing-slash recommendation and its target, and the static
// tree's file names.
Finding Router(std::string_view data);
// The probe's reading of an upstream answer: the decoder, the classification and the printer.
Finding Upstream(std::string_view data);

struct Target {
  std::string_view name;  // also the folder of its corpus: tests/fuzz/corpus/<name>/
  Finding (*check)(std::string_view data);
};

std::span<const Target> Targets();

}  // namespace fuzz
