// What the endpoint is and how much it takes: identity texts and every bound
// that protects it from a client asking for too much.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace opcua {

inline constexpr const char* kApplicationUri = "urn:orvet:opcserver";
inline constexpr const char* kProductUri = "urn:orvet:opcserver:product";
inline constexpr const char* kProductName = "Orvet OPC Server";
inline constexpr const char* kManufacturerName = "SPC Varn";
inline constexpr const char* kSoftwareVersion = "1.0.11.0";
inline constexpr const char* kBuildNumber = "11";
inline constexpr const char* kTransportProfileBinary =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr const char* kAnonymousPolicyId = "anonymous";

inline constexpr std::uint32_t kMaxConnections = 64;
// Half the table: a plant network often reaches us through one gateway address.
inline constexpr std::uint32_t kMaxConnectionsPerAddress = 32;
inline constexpr std::uint32_t kMaxSessions = 32;
// Sessions created and not activated: a few per channel, for a few seconds.
inline constexpr std::uint32_t kMaxUnactivatedSessionsPerChannel = 4;
inline constexpr double kUnactivatedSessionTimeoutMs = 5'000;
// What all sessions together hold: monitored items (a plant's every point and
// then some; settable), and the bytes of the values their queues may hold
// beyond each item's first (reserved by the revised queue sizes).
inline constexpr std::uint32_t kMaxMonitoredItems = 200'000;
inline constexpr std::size_t kMaxQueuedNotificationBytes = std::size_t{64} << 20;
inline constexpr std::uint32_t kMaxSubscriptionsPerSession = 16;
inline constexpr std::uint32_t kMaxMonitoredItemsPerSubscription = 100'000;
// The most either setting may name: an item costs about 1.5 KB with its
// first queued value, so a typo must not promise gigabytes.
inline constexpr std::uint32_t kMaxMonitoredItemsSetting = 10'000'000;

// The monitored items a server takes, as configured. One session holds at most
// half of the server's items, so that one client alone never leaves the others
// none, and never less than one subscription may hold.
struct MonitoredItemLimits {
    std::uint32_t serverWide = kMaxMonitoredItems;
    std::uint32_t perSubscription = kMaxMonitoredItemsPerSubscription;
    constexpr std::uint32_t PerSession() const { return std::max(perSubscription, serverWide / 2); }
};
inline constexpr std::uint32_t kMaxPublishRequestsPerSession = 10;
inline constexpr std::uint32_t kMaxRetransmissionQueue = 16;
inline constexpr std::uint32_t kMaxNotificationsPerPublish = 5'000;
inline constexpr std::uint32_t kMaxQueueSize = 100;
inline constexpr std::uint32_t kMaxBrowseContinuationPoints = 10;

// History reads. A page is what one HistoryRead returns for a node; a block is
// what one read through the HDA kit fetches ahead for the pages after it (the
// kit fetches the item's whole archive on every read, so a block saves fetches).
inline constexpr std::uint32_t kMaxNodesPerHistoryRead = 1'000;
// Per session: one for every node of a read that did not fit in its response.
inline constexpr std::uint32_t kMaxHistoryContinuationPoints = kMaxNodesPerHistoryRead;
inline constexpr std::uint32_t kMaxHistoryValuesPerNode = 100'000;
inline constexpr std::uint32_t kMaxHistoryValuesPerResponse = 100'000;
inline constexpr std::uint32_t kHistoryBlockValues = 100'000;
// Values held ahead by all continuation points of a server together (blocks
// fetched ahead, and the requested times of at-time reads).
inline constexpr std::uint32_t kMaxBufferedHistoryValues = 1'000'000;
// Node fetches of history reads at once, server-wide; the longest line of
// fetches waiting for one, and how long one may wait before it is turned away.
inline constexpr std::uint32_t kMaxConcurrentHistoryFetches = 4;
inline constexpr std::uint32_t kMaxWaitingHistoryFetches = 16;
inline constexpr double kHistoryFetchWaitMs = 5'000;

inline constexpr std::uint32_t kMaxNodesPerRead = 10'000;
inline constexpr std::uint32_t kMaxNodesPerWrite = 1'000;
inline constexpr std::uint32_t kMaxNodesPerBrowse = 1'000;
inline constexpr std::uint32_t kMaxNodesPerTranslate = 1'000;
inline constexpr std::uint32_t kMaxMonitoredItemsPerCall = 10'000;
inline constexpr std::uint32_t kMaxReferencesPerBrowse = 1'000;  // when the client asks for no limit
inline constexpr std::uint32_t kMaxArrayLength = 65'536;
inline constexpr std::uint32_t kMaxStringLength = 1u << 20;

inline constexpr double kMinSamplingIntervalMs = 10;  // the DA rate floor
inline constexpr double kMaxSamplingIntervalMs = 3'600'000;
inline constexpr double kMinPublishingIntervalMs = 50;
inline constexpr double kMaxPublishingIntervalMs = 3'600'000;
inline constexpr double kMinSessionTimeoutMs = 10'000;
inline constexpr double kMaxSessionTimeoutMs = 600'000;
inline constexpr std::uint32_t kMaxKeepAliveCount = 1'000;
inline constexpr std::uint32_t kMaxLifetimeCount = 30'000;

}  // namespace opcua
