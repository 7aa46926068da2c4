/*
 * Keeps one shared count within a fixed capacity: shares take from it by compare-and-exchange and
 * give back by atomic subtraction. Each share remembers what it took, so Release, the destructor
 * and a move assignment return just that. A moved-from share has no budget and holds nothing.
 */
#include "opcua/server/ua_budget.h"

#include <utility>

namespace opcua {

std::size_t ResourceBudget::TakeUpTo(std::size_t wanted, std::size_t minimum) {
    std::size_t used = m_used.load();
    for (;;) {
        const std::size_t free = used >= m_capacity ? 0 : m_capacity - used;
        const std::size_t take = wanted < free ? wanted : free;
        if (take < minimum) return 0;
        // A failed exchange reloads `used`, so the next round works out the free amount afresh.
        // With capacity 100, 70 used and 50 wanted, a minimum of 20 takes 30 and a minimum of 40
        // takes nothing.
        if (m_used.compare_exchange_weak(used, used + take)) return take;
    }
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_held(std::exchange(other.m_held, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
        Release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_held = std::exchange(other.m_held, 0);
    }
    return *this;
}

std::size_t BudgetShare::Reserve(std::size_t wanted, std::size_t minimum) {
    if (!m_budget) return 0;
    const std::size_t before = m_held;
    m_budget->Give(before);
    m_held = m_budget->TakeUpTo(wanted, minimum);
    // Not even the minimum: keep what was held (it was free a moment ago, and
    // only this share gives it back).
    if (m_held == 0 && before != 0) m_held = m_budget->TakeUpTo(before, before);
    return m_held;
}

bool BudgetShare::Grow(std::size_t n) {
    if (!m_budget || n == 0) return true;
    if (m_budget->TakeUpTo(n, n) == 0) return false;
    m_held += n;
    return true;
}

void BudgetShare::Shrink(std::size_t n) {
    if (!m_budget) return;
    n = n < m_held ? n : m_held;
    m_budget->Give(n);
    m_held -= n;
}

void BudgetShare::Release() {
    if (m_budget && m_held != 0) m_budget->Give(m_held);
    m_held = 0;
}

}  // namespace opcua
