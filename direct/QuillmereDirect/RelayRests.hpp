#pragma once

#include <chrono>
#include <cstddef>

namespace quillmere {

/// How long the relay leaves a login's socket unread after a turn in which some of its
/// datagrams were refused: what it sends meanwhile waits in its own queue, and the system drops
/// the excess there instead of the relay reading it only to drop it, which would take the
/// relay's time from everybody else.
///
/// The rest starts short and doubles with each such turn in a row, up to `longest` for a login
/// some of whose datagrams went to an endpoint that named it as its peer, and up to
/// `longestForStrangers` for one that sent only strangers' datagrams. Each of those still reads
/// a few datagrams at every turn, to see whether they may pass again, so the more of them rest
/// the longer each does: however large the crowd, all of it together takes as many turns as
/// `strangersAtLongest` logins at `longestForStrangers`. A turn with nothing refused ends the
/// rest.
///
/// Not thread-safe: the relay uses it from its one thread.
class RelayRests {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr Clock::duration first = std::chrono::milliseconds(2);
    static constexpr Clock::duration longest = std::chrono::milliseconds(32);
    static constexpr Clock::duration longestForStrangers = std::chrono::milliseconds(256);
    static constexpr std::size_t strangersAtLongest = 256;

    /// One login's rest.
    struct Login {
        Clock::duration pause{};
        /// Resting for having sent only strangers' datagrams (counted in `strangersResting`).
        bool strangers = false;
    };

    /// After a turn in which some datagrams were refused: how long `login` rests now. `listed`:
    /// some of the turn's datagrams went to an endpoint that named their sender.
    Clock::duration refused(Login& login, bool listed);
    /// After a turn in which nothing was refused.
    void passed(Login& login);
    /// When the login's socket goes.
    void gone(Login& login) { passed(login); }

    /// Logins resting for having sent only strangers' datagrams.
    std::size_t strangersResting() const { return strangersResting_; }

private:
    void countAsStranger(Login& login, bool strangers);

    std::size_t strangersResting_ = 0;
};

}  // namespace quillmere
