// Boost.Asio's compiled part, built once for the whole program: every file that links this layer
// sees BOOST_ASIO_SEPARATE_COMPILATION (passed on by tessavi_common) and so only declares what
// this file defines, instead of compiling it again.
#include <boost/asio/impl/src.hpp>
