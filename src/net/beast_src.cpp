// The one unit that compiles Asio, Asio's TLS layer and Beast; every other unit only includes their headers.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
