#pragma once

// Inside the probe client: one request's libcurl handle and what has arrived of its answer, made
// and checked on the calling thread, then driven by the client's thread (client.cpp), which
// calls FollowRedirect after each hop and OutcomeOf once the transfer is done.

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/client.h"

namespace tessavi::httpclient {

// One request in flight: the easy handle of its current hop with every option set, the request
// that hop sends and the answer as it arrives.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Request request;    // the current hop's; owns the body that libcurl sends from
  std::string label;  // the first request's method and quoted address, for error texts
  const ProxySettings* proxy = nullptr;            // the client's, which outlives its transfers
  std::chrono::steady_clock::time_point deadline;  // the time limit, over all hops
  std::string firstHost;                           // the first request's host, for Authorization
  int redirects = 0;                               // redirects followed so far
  // Whether non-public addresses are refused for the hops after the first: the first request
  // reached a public address or went through a proxy.
  bool guardReach = false;
  bool viaProxy = false;           // the current hop goes through a proxy
  bool checkAddress = false;       // the current hop refuses to connect to non-public addresses
  bool refusedAddress = false;     // ... and refused one
  std::optional<Failure> failure;  // why following a redirect failed
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool headDone = false;  // the final answer's head has arrived
  bool bodyTooLarge = false;
  bool sinking = false;         // the final answer's body goes to the request's sink
  bool sinkRefused = false;     // ... which refused a slice
  std::size_t keep = SIZE_MAX;  // how much of the final answer's body is held
  Headers pending;              // header lines of the head being received
  std::string location;         // the Location of a redirect to follow, once its head is done
  // The hop was ended at the end of a redirect's head, its body (if any) left unread: a body
  // that trickles would hold the hop until the time limit.
  bool redirectCut = false;
  Response response;
  std::move_only_function<void(Outcome)> done;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { Release(); }

  // Frees the easy handle and the header list of the current hop.
  void Release() {
    if (easy) {
      curl_easy_cleanup(easy);
      easy = nullptr;
    }
    if (headerList) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
  }
};

// Checks the request (the address, the method, header names and values) and makes its transfer
// with every libcurl option set. A failure names the method, the quoted address and the cause.
std::expected<std::unique_ptr<Transfer>, Failure> NewTransfer(Request request,
                                                              const ProxySettings& proxy);

// After a hop has ended with `result` (its easy handle already out of the multi handle): when its
// answer is a redirect to follow, sets the transfer up for the next hop with a new easy handle
// and returns true; otherwise the transfer is done (a refused redirect leaves its failure in
// `failure`) and it returns false.
bool FollowRedirect(Transfer& t, CURLcode result);

// What a finished transfer gives its caller: the answer, or the failure by libcurl's result, with
// the stage it reached.
Outcome OutcomeOf(Transfer& t, CURLcode result);

}  // namespace tessavi::httpclient
