#pragma once
// Readiness for a service manager (systemd's Type=notify): one datagram
// "READY=1" to the socket that $NOTIFY_SOCKET names, an absolute path or an
// abstract name written with a leading '@'. Sent once the port listens, so
// that whoever started the unit may connect as soon as it is told "started".

#include <string_view>

#include "common/result.hpp"

namespace bv::api {

// Sends "READY=1" when NOTIFY_SOCKET is set and not empty, and takes the
// variable out of the environment, sent or not, so that no program the
// agent starts sees it. Changes the environment: call it before any other
// thread exists. An error names the socket and the reason.
Status notifyReady();

// Sends `state` as one datagram to `address` (the NOTIFY_SOCKET forms).
Status notifyServiceManager(std::string_view address, std::string_view state);

}  // namespace bv::api
