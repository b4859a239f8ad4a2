#pragma once
// A session kind whose link state a test sets by hand, as the kind's own
// connection code would: a view without a server, a link lost with no server
// to lose it. Only kinds write is_connected; this is a kind.
#include "sessions/base_session.h"

namespace testsupport {

template <class Kind>
class SettableLink : public Kind {
  public:
    using Kind::Kind;
    using Kind::set_connected;
};

}  // namespace testsupport
