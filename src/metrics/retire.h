// Objects unlinked while readers may still hold them (lookup tables,
// scrape orders, replaced exemplars, removed children's last references)
// wait in their registry's list until no epoch section that could reach
// them runs any more. Each carries its own list node, so retiring never
// allocates and never fails.
#ifndef MEXPO_SRC_METRICS_RETIRE_H
#define MEXPO_SRC_METRICS_RETIRE_H

#include <cstdint>
#include <mutex>

#include "metrics/epoch.h"

namespace mexpo::metrics {

struct RetireNode {
    RetireNode *retired_next = nullptr;
    std::uint64_t stamp = 0;
    void (*reclaim)(RetireNode *) = nullptr;
};

class RetireList {
public:
    // Stamps the node (after it was unlinked) and queues it.
    void retire(RetireNode *node, void (*reclaim)(RetireNode *)) {
        node->reclaim = reclaim;
        node->stamp = epoch_stamp();
        std::lock_guard<std::mutex> lock(mutex_);
        node->retired_next = head_;
        head_ = node;
    }

    // Reclaims every queued node no section can reach any more. Cheap when
    // the list is empty; reclaim functions run with no lock held.
    void reclaim_quiet() {
        RetireNode *ready = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (head_ == nullptr) return;
            const std::uint64_t quiet = epoch_quiet_before();
            RetireNode **link = &head_;
            while (*link != nullptr) {
                RetireNode *n = *link;
                if (n->stamp < quiet) {
                    *link = n->retired_next;
                    n->retired_next = ready;
                    ready = n;
                } else {
                    link = &n->retired_next;
                }
            }
        }
        run(ready);
    }

    // Reclaims everything: nothing else runs any more.
    void reclaim_all() {
        RetireNode *all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            all = head_;
            head_ = nullptr;
        }
        run(all);
    }

private:
    static void run(RetireNode *n) {
        while (n != nullptr) {
            RetireNode *next = n->retired_next;
            n->reclaim(n);
            n = next;
        }
    }

    std::mutex mutex_;
    RetireNode *head_ = nullptr;
};

}  // namespace mexpo::metrics

#endif
