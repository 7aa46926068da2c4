// What a group's next pass looks at: the items whose tags were stored since
// its last pass. Stores mark items here from the polling threads; the group's
// update thread takes them, so neither holds the other's locks.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "platform/mutex.h"
#include "platform/types.h"

class GroupFeed {
public:
    // Posts the group's pass; called with the feed's lock held, so it only queues.
    using PassPoster = std::function<void()>;

    explicit GroupFeed(PassPoster post) : m_post(std::move(post)) {}
    GroupFeed(const GroupFeed&) = delete;
    GroupFeed& operator=(const GroupFeed&) = delete;

    // Marks arriving while the group does not listen (inactive, or no sink)
    // are dropped: it looks at every item again when it listens.
    void SetListening(bool listening);
    // The items' tags were stored; posts the group's pass unless one is posted.
    void Mark(std::span<const DWORD> hItems);
    // Replaces `marked` with the items marked since the last take; a mark after
    // this posts the next pass.
    void Take(std::vector<DWORD>& marked);

private:
    const PassPoster m_post;
    Mutex m_mutex;
    bool m_listening GUARDED_BY(m_mutex) = false;
    bool m_posted GUARDED_BY(m_mutex) = false;
    std::vector<DWORD> m_marked GUARDED_BY(m_mutex);
};
