#include "zeph/tls.h"

namespace zeph {

boost::asio::ssl::context make_client_tls_context() {
  boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx.set_default_verify_paths(ec);  // a failure leaves the built-in defaults
  ctx.set_verify_mode(boost::asio::ssl::verify_peer, ec);
  ctx.set_options(boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                      boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1,
                  ec);
  return ctx;
}

}  // namespace zeph
