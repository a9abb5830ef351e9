#pragma once

// Raw HTTP exchanges for tests that send what a well-behaved client never would (oversized or malformed
// requests) and look at exactly what comes back.
//
// Contract: rawExchange() dials `address` ("ip:port"), writes `request` from a thread of its own (so a
// server that answers before reading everything is still seen), then shuts its write side like a client
// with nothing more to say, and returns every byte the server sent until it closed the connection or
// `bound` passed. Errors: a failed dial throws std::runtime_error; a write the server refuses or a reset
// only ends the exchange. Thread-safety: none shared; each call uses its own connection.
#include <chrono>
#include <string>

namespace testsupport {

std::string rawExchange(const std::string& address, const std::string& request,
                        std::chrono::milliseconds bound = std::chrono::seconds(5));

// The status code of a raw HTTP reply, or 0 when the reply is empty or not HTTP.
int rawStatus(const std::string& reply);

}  // namespace testsupport
