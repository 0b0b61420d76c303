// Boost.Asio and its TLS layer, compiled once here instead of inline in every file that uses them
// (BOOST_ASIO_SEPARATE_COMPILATION, set on the core for every user). Build time only: no code of ours.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
