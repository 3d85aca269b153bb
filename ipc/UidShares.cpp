/*
 * Keeps three counts in step: the amount per uid, the sum held by users other than root, and the
 * overall total. Hold::grow goes through take(), which tests the caps before it changes a count;
 * shrinkTo, which reset() and destruction also use, goes through give(). The map and the non-root
 * sum have no lock, so only the atomic total may be read off the server thread.
 */
#include "ipc/UidShares.h"

#include <algorithm>
#include <utility>

namespace kova::ipc {

UidShares::Caps UidShares::capsFor(std::size_t total, std::size_t perUser) {
    Caps caps;
    caps.total = total;
    // With total 10 and perUser 8, both share and reserve become 5, so the other users together
    // stop at 5. A total of 1 gives share 1 and reserve 0, which still lets a non-root user in.
    caps.perUser = std::max<std::size_t>(1, std::min(perUser, total / 2));
    caps.rootReserve = std::min(caps.perUser, total / 2);
    return caps;
}

std::size_t UidShares::heldBy(uid_t uid) const {
    const auto it = byUser_.find(uid);
    return it == byUser_.end() ? 0 : it->second;
}

UidShares::Refusal UidShares::take(uid_t uid, std::size_t amount) {
    const std::size_t mine = heldBy(uid);
    if (mine + amount > caps_.perUser) return Refusal::UserShare;
    if (held_.load() + amount > caps_.total) return Refusal::Total;
    if (uid != 0 && heldByOthers_ + amount > caps_.total - caps_.rootReserve) {
        return Refusal::Total;
    }
    // Returns before the map is touched, so a zero request adds no empty entry.
    if (amount == 0) return Refusal::None;
    byUser_[uid] = mine + amount;
    if (uid != 0) heldByOthers_ += amount;
    held_.store(held_.load() + amount);
    return Refusal::None;
}

void UidShares::give(uid_t uid, std::size_t amount) {
    const auto it = byUser_.find(uid);
    if (it == byUser_.end() || amount == 0) return;
    // Clamped to what the uid holds, as the unsigned counts below would otherwise wrap.
    amount = std::min(amount, it->second);
    it->second -= amount;
    if (it->second == 0) byUser_.erase(it);
    if (uid != 0) heldByOthers_ -= amount;
    held_.store(held_.load() - amount);
}

// The source ends with no shares and amount 0, so its destructor gives nothing back.
UidShares::Hold::Hold(Hold&& other) noexcept
    : shares_(std::exchange(other.shares_, nullptr)),
      uid_(other.uid_),
      amount_(std::exchange(other.amount_, 0)) {}

UidShares::Hold& UidShares::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        reset();
        shares_ = std::exchange(other.shares_, nullptr);
        uid_ = other.uid_;
        amount_ = std::exchange(other.amount_, 0);
    }
    return *this;
}

UidShares::Refusal UidShares::Hold::grow(std::size_t amount) {
    if (!shares_) return Refusal::Total;
    const Refusal refusal = shares_->take(uid_, amount);
    if (refusal == Refusal::None) amount_ += amount;
    return refusal;
}

void UidShares::Hold::shrinkTo(std::size_t amount) {
    if (!shares_ || amount >= amount_) return;
    shares_->give(uid_, amount_ - amount);
    amount_ = amount;
}

}  // namespace kova::ipc
