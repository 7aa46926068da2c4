// A stand-in for the system's DA callback object in the endpoint's tests and
// benchmarks: a fixed set of items whose values a "poller" thread changes at
// the group rate, as the system's polling does, and whose quality a test can
// turn bad (a stopped database) and good again.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kits/da/da.h"

namespace opcua_test {

class SimulatedTag : public CTag {
public:
    explicit SimulatedTag(std::u16string id, double seed);
    std::u16string itemID;
    std::u16string addedAs;
    double seed;
    DWORD addCount = 0;
    std::uint64_t updates = 0;
};

class SimulatedCallback : public COPCCallback {
public:
    // databases × points × parameters items named "<db>.<point>.<param>.VAL".
    SimulatedCallback(int databases, int points, int parameters);
    ~SimulatedCallback() override;

    const std::vector<std::u16string>& ItemIds() const { return m_ids; }
    void DefineAll();             // DefineDAItem for every item
    void SetDatabaseUp(bool up);  // false: every polled item goes bad with 0.0
    // Changes only on demand: every active item gets a new value now.
    void StepValues();
    void SetAutoUpdate(bool on) { m_auto = on; }
    // New items keep their never-polled state until StepValues.
    void HoldFirstValues(bool on) { m_holdFirst = on; }
    DWORD Rate() const { return m_rate; }
    std::size_t ActiveCount();

    HRESULT QueryPropertyCount(const WCHAR* itemID, DWORD* pCount) override;
    HRESULT QueryAvailableProperties(const WCHAR* itemID, DWORD count, DWORD* pIDs, WCHAR** pDescriptions,
                                     VARTYPE* pTypes) override;
    HRESULT GetItemProperties(const WCHAR* itemID, DWORD count, const DWORD* pIDs, VARIANT* pData,
                              HRESULT* pErrors) override;
    HRESULT LookupItemIDs(const WCHAR* itemID, DWORD count, const DWORD* pIDs, WCHAR** pNewItemIDs,
                          HRESULT* pErrors) override;
    DWORD SetUpdateRateGroup(const WCHAR* group, DWORD requestedRate) override;
    HRESULT AddTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                   const WCHAR* const* accessPaths, const VARTYPE* requestedTypes, CTag** pTags,
                   HRESULT* pErrors) override;
    HRESULT ValidateTag(const WCHAR* group, DWORD count, const WCHAR* const* itemIDs,
                        const WCHAR* const* accessPaths, const VARTYPE* requestedTypes,
                        HRESULT* pErrors) override;
    HRESULT RemoveTag(const WCHAR* group, DWORD count, CTag** tags) override;
    WCHAR* GetTagItemID(CTag* tag) override;
    HRESULT AcceptRequest(DWORD, DWORD, DWORD) override { return S_OK; }
    HRESULT ReadTag(DWORD count, CTag** tags, DWORD source) override;
    HRESULT WriteTag(DWORD count, CTag** tags, const VARIANT* values, HRESULT* pErrors) override;
    WCHAR* GetVendorInfo() override;

private:
    SimulatedTag* Find(const WCHAR* itemID);
    void Poll();
    void UpdateTag(SimulatedTag& tag);

    std::vector<std::u16string> m_ids;
    std::map<std::u16string, std::unique_ptr<SimulatedTag>> m_tags;
    std::mutex m_mutex;  // add counts
    std::atomic<DWORD> m_rate{1000};
    std::atomic<bool> m_up{true};
    std::atomic<bool> m_auto{true};
    std::atomic<bool> m_holdFirst{false};
    std::atomic<bool> m_stop{false};
    std::thread m_poller;
};

// The DA kit started with a simulated callback of that many items, and its end:
// the kit stopped and every item it defined withdrawn.
std::unique_ptr<SimulatedCallback> StartSimulatedKit(int databases, int points, int parameters);
void StopSimulatedKit(std::unique_ptr<SimulatedCallback>& callback);

}  // namespace opcua_test
