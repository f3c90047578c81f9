#include "QuillmereDirect/RelayRests.hpp"

#include <algorithm>

namespace quillmere {

void RelayRests::countAsStranger(Login& login, bool strangers) {
    if (strangers != login.strangers)
        strangers ? ++strangersResting_ : --strangersResting_;
    login.strangers = strangers;
}

RelayRests::Clock::duration RelayRests::refused(Login& login, bool listed) {
    countAsStranger(login, !listed);
    // 1,024 logins of one IPv6 site, each of a /64 of its own, once rested a quarter of a second
    // each as 256 IPv4 networks did: the relay read four times as many of their datagrams only
    // to drop them, and a paired transfer beside them took up to 2.4 times as long.
    const Clock::duration most =
        listed ? longest
               : std::max(longestForStrangers, longestForStrangers *
                                                   static_cast<Clock::rep>(strangersResting_) /
                                                   static_cast<Clock::rep>(strangersAtLongest));
    login.pause = login.pause == Clock::duration{} ? first : std::min(2 * login.pause, most);
    return login.pause;
}

void RelayRests::passed(Login& login) {
    countAsStranger(login, false);
    login.pause = {};
}

}  // namespace quillmere
