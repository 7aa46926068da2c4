#include "da/tree_locks.h"

// Takes and leaves a run-time list of locks: beyond the analysis, checked by the TSan suites.
TreeLocks::TreeLocks(std::vector<CDBRuntime*> runtimes) NO_THREAD_SAFETY_ANALYSIS
    : m_runtimes(std::move(runtimes)), m_held(m_runtimes.size(), false) {
    for (std::size_t i = 0; i < m_runtimes.size(); ++i) {
        CDBRuntime* runtime = m_runtimes[i];
        // Announced first, so the polling thread does not take the lock back
        // for another pass while this call waits for it.
        ++runtime->m_treeWaiters;
        runtime->bInterrupt = 1;
        runtime->csTree.Enter();
        --runtime->m_treeWaiters;
        runtime->bTreeLocked = 1;
        m_held[i] = true;
    }
}

TreeLocks::~TreeLocks() NO_THREAD_SAFETY_ANALYSIS {
    for (CDBRuntime* runtime : m_runtimes) Release(runtime);
}

void TreeLocks::Release(CDBRuntime* runtime) NO_THREAD_SAFETY_ANALYSIS {
    // Which locks this call holds is its own business: bTreeLocked is shared by
    // every call that takes the tree and only tells, under the lock, that one does.
    for (std::size_t i = 0; i < m_runtimes.size(); ++i) {
        if (m_runtimes[i] != runtime || !m_held[i]) continue;
        m_held[i] = false;
        runtime->bTreeLocked = 0;
        runtime->csTree.Leave();
        return;
    }
}
