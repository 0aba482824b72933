// The one place where the compiled parts of Boost.Asio and Boost.Beast are
// built (separate compilation keeps the other network sources lighter).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
