// A budget of one server shared by the users of its peers (connection slots, or
// bytes of input held): no user holds more than its share, and the users other
// than root together leave root a reserve. So an admitted peer may use the
// service but cannot take what root or another user needs; only several users
// acting together can fill what the others share.
//
// Threading: taken and returned on the server thread; held() may be read from
// any thread. Holds must not outlive their UidShares.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <map>

namespace kova::ipc {

class UidShares {
  public:
    struct Caps {
        std::size_t total = 0;
        std::size_t perUser = 0;
        // Of the total, kept for root: the others together stay below total - rootReserve.
        std::size_t rootReserve = 0;
    };
    // The caps for `total` and a wished share per user: a user gets at most half
    // the total, and root's reserve is one user's share.
    static Caps capsFor(std::size_t total, std::size_t perUser);

    enum class Refusal { None, UserShare, Total };

    // An amount held for one user, given back when the hold is reset or destroyed.
    class Hold {
      public:
        Hold() = default;
        Hold(UidShares& shares, uid_t uid) : shares_(&shares), uid_(uid) {}
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { reset(); }

        // Holds `amount` more, or nothing more and why not.
        [[nodiscard]] Refusal grow(std::size_t amount);
        // Gives back what is held beyond `amount`.
        void shrinkTo(std::size_t amount);
        void reset() { shrinkTo(0); }
        std::size_t amount() const { return amount_; }

      private:
        UidShares* shares_ = nullptr;
        uid_t uid_ = 0;
        std::size_t amount_ = 0;
    };

    explicit UidShares(Caps caps) : caps_(caps) {}
    UidShares(const UidShares&) = delete;
    UidShares& operator=(const UidShares&) = delete;

    const Caps& caps() const { return caps_; }
    std::size_t held() const { return held_.load(); }
    std::size_t heldBy(uid_t uid) const;

  private:
    Refusal take(uid_t uid, std::size_t amount);
    void give(uid_t uid, std::size_t amount);

    Caps caps_;
    std::map<uid_t, std::size_t> byUser_;
    std::size_t heldByOthers_ = 0;  // by users other than root
    std::atomic<std::size_t> held_{0};
};

}  // namespace kova::ipc
