// The one translation unit that compiles Asio and Beast; everything else
// includes their headers only (separate compilation).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
