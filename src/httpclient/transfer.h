#pragma once

// Inside the probe client: one request's libcurl handle and what has arrived of its answer, made
// and checked on the calling thread, then driven by the client's thread (client.cpp).

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "httpclient/client.h"

namespace tessavi::httpclient {

// One request in flight: its easy handle with every option set, the request it sends from and
// the answer as it arrives.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Request request;    // owns the body that libcurl sends from
  std::string label;  // the method and the quoted address, for error texts
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool headDone = false;  // the final answer's head has arrived
  bool bodyTooLarge = false;
  Headers pending;  // header lines of the head being received
  Response response;
  std::move_only_function<void(Outcome)> done;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) {
      curl_easy_cleanup(easy);
    }
    if (headerList) {
      curl_slist_free_all(headerList);
    }
  }
};

// Checks the request (the address, the method, header names and values) and makes its transfer
// with every libcurl option set. A failure names the method, the quoted address and the cause.
std::expected<std::unique_ptr<Transfer>, Failure> NewTransfer(Request request,
                                                              const ProxySettings& proxy);

// What a finished transfer gives its caller: the answer, or the failure by libcurl's result, with
// the stage it reached.
Outcome OutcomeOf(Transfer& t, CURLcode result);

}  // namespace tessavi::httpclient
