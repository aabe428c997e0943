// Scenarios of the client program for the installed example configuration: a client as a new user
// writes one, started with that file copied beside it.
#include <qox64/qox64.h>

#include "qox_client.h"

// Starts the framework, raises one exception through the logged road, shows it (on the console, as
// the example asks) and stops. Prints "started=yes" once the start succeeded; 5 when it failed.
QOX_CLIENT_SCENARIO(ExampleClient, "example-client") {
    if (frwman::StartUsingQOX()) {
        return 5;
    }
    qox_client::PrintValue("started", "yes");
    try {
        exceptions::RaiseHere(exceptions::Error, "The example client raised on purpose.", "client::Example");
    } catch (exceptions::IException* raised) {
        base::Owned<exceptions::IException> exception(raised);
        qox_client::PrintException(exception.get());
        exception->Show();
    }
    frwman::StopUsingQOX();
    return 0;
}
