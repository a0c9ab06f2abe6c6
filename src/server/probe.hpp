// What answers on a loopback port: a server of this product, another program, or nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel {

inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{2000};

struct ProbeOutcome {
    enum class Kind { Ours, Foreign, NothingListening };
    Kind kind;
    std::string detail;  // one line, for Foreign only

    static ProbeOutcome ours() { return {Kind::Ours, {}}; }
    static ProbeOutcome foreign(std::string detail) { return {Kind::Foreign, std::move(detail)}; }
    static ProbeOutcome nothing_listening() { return {Kind::NothingListening, {}}; }
    bool operator==(const ProbeOutcome&) const = default;
};

// One GET of "{base}/api/auth" (base like "http://127.0.0.1:8383"), following redirects and honouring the
// proxy variables of the environment, within `timeout` overall. Blocks the calling thread for at most
// about `timeout`; never fails: every failure is one of the outcomes.
ProbeOutcome probe_server(std::string_view base, std::chrono::milliseconds timeout = PROBE_TIMEOUT);

// The same for "http://127.0.0.1:{port}".
ProbeOutcome probe_server(std::uint16_t port, std::chrono::milliseconds timeout = PROBE_TIMEOUT);

}  // namespace vintrel
