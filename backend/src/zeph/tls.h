// The TLS settings of every outgoing connection: servers are verified against the operating
// system's trust store (OpenSSL's default paths); when that store cannot be loaded the
// context keeps OpenSSL's built-in defaults, silently.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace zeph {

// A client context that verifies the peer's certificate chain (host names are checked per
// connection, e.g. with boost::asio::ssl::host_name_verification).
boost::asio::ssl::context make_client_tls_context();

}  // namespace zeph
