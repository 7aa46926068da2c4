// The demo's telemetry database as tools/demo/make-demo-db.sh builds it, loaded
// as the server loads it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/db_tag.h"
#include "model/single_vectors.h"
#include "tests/support/odbc_env.h"
#include "tests/support/server_fixture.h"

namespace {

using namespace orvet::test;

// A channel has one value column, so two parameters of one channel always show
// the same value: in the demo every item must read a channel of its own.
TEST(DemoDatabase, EveryItemReadsAChannelOfItsOwn) {
    OdbcTestEnvironment& env = OdbcTestEnvironment::Instance();
    const std::filesystem::path file = env.NewFolder("demo") / "telemetry.db";
    const CommandResult made = RunCommand(
        {"bash", std::string(ORVET_SOURCE_DIR) + "/tools/demo/make-demo-db.sh", file.string(), "0"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string dsn = env.UniqueName("Demo");
    env.RegisterDataSource(dsn, kSqliteDriverName, {{"Database", file.string()}, {"NoCreat", "1"}});
    InProcessServer server({{Widen(dsn), u"", u""}});
    ASSERT_TRUE(server.LoadResult());

    std::map<std::pair<DWORD, DWORD>, std::vector<std::string>> itemsOfChannel;  // (point, channel) → items
    for (const DBRecord& db : CSingleVectors::GetInstance()->m_DBs)
        for (const PointRecord& point : db.points)
            for (const ChannelRecord& channel : point.channels)
                for (const ParamRecord& param : channel.params)
                    for (const CDBTag* tag : param.tags)
                        itemsOfChannel[{tag->info.pointId, tag->info.channelId}].push_back(
                            Utf16ToUtf8(MakeItemID(*tag)));
    EXPECT_GE(itemsOfChannel.size(), 8u);
    for (const auto& [channel, items] : itemsOfChannel) {
        std::string names;
        for (const std::string& item : items) names += " " + item;
        EXPECT_EQ(items.size(), 1u) << "point " << channel.first << ", channel " << channel.second << ":"
                                    << names;
    }
}

}  // namespace
