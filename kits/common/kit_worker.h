// Layer kits/common: what both kits share: workers, connection plumbing, wildcards, codes and notices.
//
// A thread of a kit: runs posted tasks one after another, and tasks scheduled for
// a later time. The kits call their callback objects only on such threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

class KitWorker {
public:
    using Clock = std::chrono::steady_clock;
    using Task = std::function<void()>;

    KitWorker();
    // Stops the thread (see Stop).
    ~KitWorker();
    KitWorker(const KitWorker&) = delete;
    KitWorker& operator=(const KitWorker&) = delete;

    // Runs the task on the worker and waits for it to finish; on the worker itself
    // it runs at once. False (task not run) once the worker is stopping.
    bool Call(const Task& task);
    // Queues the task; false once the worker is stopping.
    bool Post(Task task);
    // Queues the task for the given time; tasks still waiting for their time when
    // the worker stops are dropped.
    bool PostAt(Clock::time_point when, Task task);

    // Refuses new tasks, lets the thread run the tasks that are due, and ends it.
    // Waits for the thread unless called on it; then the thread ends by itself
    // after the current task.
    void Stop();

    bool IsWorkerThread() const;
    std::thread::id ThreadId() const;

private:
    struct State;
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
    std::thread m_thread;
};
