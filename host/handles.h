// Scoped use of host handles through the "PF Handle Suite".
#pragma once

#include "host/pf.h"

namespace bwk {

// Keeps a handle locked for a scope; get() is null when there is no handle or
// the host could not lock it. An absent handle is neither locked nor unlocked.
class Locked {
public:
    Locked(const PF_HandleSuite2& hs, PF_Handle h) : hs_(hs), h_(h), p_(h ? hs.host_lock_handle(h) : nullptr) {}
    ~Locked() {
        if (h_) hs_.host_unlock_handle(h_);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void* get() const { return p_; }

private:
    const PF_HandleSuite2& hs_;
    PF_Handle h_;
    void* p_;
};

}  // namespace bwk
