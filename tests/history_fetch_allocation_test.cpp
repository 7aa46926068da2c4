// The history fetch allocates nothing per row: the rows arrive in bound blocks
// and only the cache grows. Every C++ allocation of this process is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "db/archive_cache.h"
#include "db/archive_fetch.h"
#include "hda/hda_callback.h"
#include "model/single_vectors.h"
#include "tests/support/archive_model.h"
#include "tests/support/odbc_env.h"

namespace {

// Raised by the replacement operator new below and read before and after a fetch. The test
// compares only differences, so allocations made at start-up don't matter.
std::atomic<long> g_allocations{0};

}  // namespace

// The library's array and nothrow forms of new end up here too. A size of 0 asks for one byte,
// because malloc(0) may return null, which here would mean out of memory.
void* operator new(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace orvet::test;

// The recursion counts i from 0 to rows - 1, and row i lies i minutes after the start with VAL i:
// for 2,000 rows the last is 1999.
std::string RowsSql(LONG point, int rows) {
    return "INSERT INTO HARHIV (NPOINT, CHAN, DDATE, VAL)\n"
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(rows - 1) + ")\nSELECT " + std::to_string(point) +
           ", 1, datetime('2020-01-01 00:00:00', '+' || i || ' minutes'), i FROM n;\n";
}

TEST(HistoryFetchAllocationTest, TenTimesTheRowsCostNoMoreAllocationsThanTheCacheGrowing) {
    SqliteDataSource::Options options;
    options.extraSql = RowsSql(80, 2'000) + RowsSql(81, 20'000);
    SqliteDataSource archive(options);
    CHDACallBack callback;
    ArchiveModel model(callback);
    CDBTag* small = model.Add({archive.DsnW(), u"", u""}, {80, u"Small", 1, u"Main"});
    CDBTag* large = model.Add({archive.DsnW(), u"", u""}, {81, u"Large", 1, u"Main"});
    CDBRuntime* runtime = CSingleVectors::GetInstance()->FindRuntime(archive.DsnW().c_str());
    ASSERT_NE(runtime, nullptr);
    SharedSectionLock history(runtime->csHistory);
    CArchiveCache cache(*runtime);

    // The cache gives its memory back before the count starts, so each fetch grows it from
    // nothing. With the old capacity kept, a repeated fetch would count too few.
    auto allocationsOf = [&](CDBTag* tag, DWORD expectedRows) {
        cache.m_Samples.clear();
        cache.m_Samples.shrink_to_fit();
        const long before = g_allocations.load();
        EXPECT_EQ(cache.FetchHistory(tag, ArchiveWindow{}), expectedRows);
        return g_allocations.load() - before;
    };
    (void)allocationsOf(small, 2'000);  // the connection and its statements, once
    const long forSmall = allocationsOf(small, 2'000);
    // Ten times the samples is three or four more doublings. One allocation a row would make a
    // difference of 18,000.
    const long forLarge = allocationsOf(large, 20'000);
    cache.m_Samples.clear();
    // Doubling the cache from 2,000 to 20,000 samples takes a few more blocks.
    EXPECT_LT(forLarge - forSmall, 10)
        << forSmall << " allocations for 2,000 rows, " << forLarge << " for 20,000";
}

}  // namespace
