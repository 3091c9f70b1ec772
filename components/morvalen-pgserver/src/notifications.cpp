// LISTEN and NOTIFY: delivering an autocommit statement's notifications.
#include "morvalen_pgserver/lib.h"

namespace morvalen_pgserver {

void PgHandler::settle_notifies(bool) {}

}  // namespace morvalen_pgserver
