// Server-wide budgets (monitored items, bytes of queued notification values):
// a share is taken when something is made and given back when it goes, so
// what all sessions together hold stays bounded.
#pragma once

#include <atomic>
#include <cstddef>

namespace opcua {

class ResourceBudget {
public:
    explicit ResourceBudget(std::size_t capacity) : m_capacity(capacity) {}
    ResourceBudget(const ResourceBudget&) = delete;
    ResourceBudget& operator=(const ResourceBudget&) = delete;

    // As much of `wanted` as is free, but nothing when less than `minimum` is.
    std::size_t TakeUpTo(std::size_t wanted, std::size_t minimum);
    void Give(std::size_t n) { m_used.fetch_sub(n); }
    std::size_t Used() const { return m_used.load(); }
    std::size_t Capacity() const { return m_capacity; }

private:
    const std::size_t m_capacity;
    std::atomic<std::size_t> m_used{0};
};

// What one owner holds of a budget; given back when it is destroyed.
class BudgetShare {
public:
    BudgetShare() = default;
    explicit BudgetShare(ResourceBudget* budget) : m_budget(budget) {}
    BudgetShare(BudgetShare&& other) noexcept;
    BudgetShare& operator=(BudgetShare&& other) noexcept;
    BudgetShare(const BudgetShare&) = delete;
    BudgetShare& operator=(const BudgetShare&) = delete;
    ~BudgetShare() { Release(); }

    // Holds as much of `wanted` as the budget has (what it held counts as free),
    // at least `minimum`; when even that is not there it holds what it held before.
    // The amount held.
    [[nodiscard]] std::size_t Reserve(std::size_t wanted, std::size_t minimum);
    // Adds `n` to what is held when the budget has it free; false, and nothing
    // changed, when it has not. A share of no budget holds nothing and always grows.
    [[nodiscard]] bool Grow(std::size_t n);
    // Gives back `n` of what is held.
    void Shrink(std::size_t n);
    std::size_t Held() const { return m_held; }
    void Release();

private:
    ResourceBudget* m_budget = nullptr;
    std::size_t m_held = 0;
};

}  // namespace opcua
