/*
 * Implements the channel security interface for a channel without protection, and finds policies
 * by URI. CreateNone refuses an open request that carries certificate data; otherwise it makes a
 * stateless object that only strips headers from incoming chunks and fills in the size of outgoing
 * ones.
 */
#include "opcua/security/policy_none.h"

namespace opcua {

namespace {

class NoneSecurity final : public ChannelSecurity {
public:
    std::string_view PolicyUri() const override { return kSecurityPolicyNone; }

    StatusCode AcceptOpen(MessageSecurityMode mode, const ByteString&) override {
        // Without keys nothing can be signed or encrypted, so any mode but None is refused.
        return mode == MessageSecurityMode::None ? status::Good : status::BadSecurityModeRejected;
    }
    ByteString ServerNonce() const override { return {}; }
    void DropPreviousKeys() override {}

    ByteString LocalCertificate() const override { return {}; }
    ByteString RemoteThumbprint() const override { return {}; }

    StatusCode UnprotectChunk(bool, bool, std::span<const std::uint8_t> chunk, std::size_t headerEnd,
                              std::vector<std::uint8_t>& plain) override {
        // Copies everything after the header, sequence header included. headerEnd must not exceed
        // the chunk size.
        plain.assign(chunk.begin() + static_cast<std::ptrdiff_t>(headerEnd), chunk.end());
        return status::Good;
    }
    std::size_t MaxBodySize(bool, std::size_t bufferSize, std::size_t headerEnd) const override {
        constexpr std::size_t kSequenceHeader = 8;
        // A buffer of 8192 with headerEnd 16 leaves 8168. The buffer must hold at least headerEnd
        // + 8 bytes, or the unsigned subtraction wraps.
        return bufferSize - headerEnd - kSequenceHeader;
    }
    StatusCode ProtectChunk(bool, std::vector<std::uint8_t>& chunk, std::size_t) override {
        const auto size = static_cast<std::uint32_t>(chunk.size());
        // Writes the final size into bytes 4 to 7, lowest byte first: 300 becomes 2C 01 00 00. The
        // chunk must already hold its 8-byte message header.
        for (int i = 0; i < 4; ++i) chunk[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        return status::Good;
    }
};

std::unique_ptr<ChannelSecurity> CreateNone(const AsymmetricHeader& header, StatusCode* why) {
    // None carries no certificates; a client that sends some wants another policy.
    if (!header.senderCertificate.empty() || !header.receiverThumbprint.empty()) {
        // The reason is optional; callers that do not need it pass null.
        if (why != nullptr) *why = status::BadSecurityChecksFailed;
        return nullptr;
    }
    return std::make_unique<NoneSecurity>();
}

}  // namespace

const SecurityPolicy kPolicyNone{kSecurityPolicyNone, &CreateNone};

const SecurityPolicy* FindPolicy(std::span<const SecurityPolicy* const> offered, std::string_view uri) {
    // Null entries are skipped, and the first match in the offered order wins.
    for (const SecurityPolicy* policy : offered)
        if (policy != nullptr && uri == policy->uri) return policy;
    return nullptr;
}

}  // namespace opcua
