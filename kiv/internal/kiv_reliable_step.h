// The reliable read and write are each a loop of steps over a state record; every step tells
// its loop what comes next in the same three ways.
#ifndef KIV_RELIABLE_STEP_H
#define KIV_RELIABLE_STEP_H

namespace kiv_reliable {

enum class Next {
    Go,      // on to the next step of this pass
    Again,   // straight to the next pass
    Return,  // the read or write is over with its state's ret
};

}  // namespace kiv_reliable

#endif  // KIV_RELIABLE_STEP_H
