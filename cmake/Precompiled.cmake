# A precompiled header: the standard and third-party headers that most of our files include
# (Boost.Asio's coroutine support, fmt, the standard library), compiled once per build and reused
# by every layer and the executable (tessavi_pch_src). None of our own headers goes in, and the
# layer check (each header compiled on its own, cmake/Layers.cmake) builds without it, so a
# header that lacks an include still fails there.
#
# The tests do without: through a precompiled header, g++ 12 reports false -Warray-bounds
# inside std::string's copy (inlined from libstdc++) in three test files of the ThreadSanitizer
# build that it compiles without a word from the plain headers; a test file gains about 5% from
# it, not worth a warning switched off.
#
# A file compiled with a precompiled header must see the macros it was made with: the headers'
# targets and every layer (through tessavi_common) take them from tessavi_base.
option(TESSAVI_PCH "Precompiled headers for the layers and the tests" ON)

# What every file of ours is compiled with: Boost's headers, Asio built separately, fmt.
add_library(tessavi_base INTERFACE)
target_compile_definitions(tessavi_base INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  # Asio's compiled part is built once, in src/common/asio.cpp.
  BOOST_ASIO_SEPARATE_COMPILATION)
target_link_libraries(tessavi_base INTERFACE Boost::headers fmt::fmt Threads::Threads)

set(_tessavi_pch_common
  <algorithm> <chrono> <cstddef> <cstdint> <expected> <functional> <map> <memory> <mutex>
  <optional> <string> <string_view> <utility> <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/use_awaitable.hpp>)

if(TESSAVI_PCH)
  file(WRITE ${PROJECT_BINARY_DIR}/pch/empty.cpp "")
  add_library(tessavi_pch_src OBJECT ${PROJECT_BINARY_DIR}/pch/empty.cpp)
  target_link_libraries(tessavi_pch_src PRIVATE tessavi_base)
  target_precompile_headers(tessavi_pch_src PRIVATE ${_tessavi_pch_common})
endif()

# Makes target use the layers' precompiled header.
function(tessavi_use_src_pch target)
  if(TESSAVI_PCH)
    target_precompile_headers(${target} REUSE_FROM tessavi_pch_src)
  endif()
endfunction()
