#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net.h"

namespace fake_core {

// The answer to one DNS query message: A questions of class IN get one
// record with `address` (TTL 60); other types get an empty NOERROR answer; a
// malformed question gets FORMERR and an opcode other than QUERY gets NOTIMP.
// Responses and messages too short to carry a header get no answer at all.
[[nodiscard]] std::optional<std::string> answerQuery(std::string_view query, const std::array<uint8_t, 4>& address);

// Serves DNS over UDP and TCP (two-byte length prefix) on `at`. Fails with the
// reason when either socket cannot be bound.
[[nodiscard]] std::optional<std::string> startDnsServer(const HostPort& at, const std::array<uint8_t, 4>& address);

}  // namespace fake_core
