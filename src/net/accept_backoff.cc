#include "net/accept_backoff.h"

#include <cerrno>

namespace net {

bool transientAcceptError(int errnoValue) {
  switch (errnoValue) {
    // Resources that come back once connections end.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The connection at the head of the queue failed, not the listener; Linux reports the pending
    // network errors of the new connection through accept itself.
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
#ifdef EHOSTDOWN
    case EHOSTDOWN:
#endif
    case EHOSTUNREACH:
#ifdef ENONET
    case ENONET:
#endif
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace net
