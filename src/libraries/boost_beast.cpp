// Boost.Beast's own non-template parts (HTTP parser, WebSocket framing, its error categories),
// compiled once here instead of inline in every file that uses them (BOOST_BEAST_SEPARATE_COMPILATION,
// set on the core for every user). Build time only: no code of ours.
#include <boost/beast/src.hpp>
