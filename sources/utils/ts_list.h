// A list of records that a signal or fault handler may walk on any thread
// while the list changes: each record is linked in whole, its own link set
// before the one atomic store that publishes it, and unlinked with one
// atomic store, so that a walk sees the list before or after a change,
// never half of one. Changes are made one at a time (under a signal_block,
// or a lock); a record is unlinked before it goes. Records name their place
// themselves (intrusive), so that linking allocates nothing.
#pragma once

#include <atomic>

namespace tessra {

// What a record of a ts_list holds: put it first among its bases.
template <typename T> struct ts_list_node {
    std::atomic<T*> next{nullptr};
};

template <typename T> class ts_list {
public:
    constexpr ts_list() = default;

    // Puts `node`, not on any list, at the head.
    void push(T& node)
    {
        node.next.store(head_.load());
        head_.store(&node);
    }

    // Takes `node`, which is on this list, off it.
    void remove(T& node)
    {
        std::atomic<T*>* link = &head_;
        while (link->load() != &node)
            link = &link->load()->next;
        link->store(node.next.load());
    }

    T* first() const { return head_.load(); }
    static T* after(const T& node) { return node.next.load(); }
    bool empty() const { return head_.load() == nullptr; }

    ts_list(const ts_list&) = delete;
    ts_list& operator=(const ts_list&) = delete;

private:
    std::atomic<T*> head_{nullptr};
};

} // namespace tessra
