# Precompiled headers: the standard and third-party headers that most of our files include
# (Boost.Asio's coroutine support, fmt, the standard library; GoogleTest for the tests), compiled
# once per build and reused by every layer and the executable (tessavi_pch_src) and by every test
# (tessavi_pch_tests). None of our own headers goes in, and the layer check (each header compiled
# on its own, cmake/Layers.cmake) builds without them, so a header that lacks an include still
# fails there.
#
# The ThreadSanitizer build compiles the tests without: through a precompiled header, g++ 12
# reports false -Warray-bounds inside std::string's copy (inlined from libstdc++) in three test
# files that it compiles without a word from the plain headers.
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

# The tests' precompiled header: the layers' set and GoogleTest.
function(tessavi_make_test_pch)
  if(TESSAVI_PCH AND NOT TESSAVI_TSAN)
    add_library(tessavi_pch_tests OBJECT ${PROJECT_BINARY_DIR}/pch/empty.cpp)
    target_link_libraries(tessavi_pch_tests PRIVATE tessavi_base GTest::gtest)
    target_precompile_headers(tessavi_pch_tests PRIVATE ${_tessavi_pch_common} <gtest/gtest.h>
                              <thread>)
  endif()
endfunction()

function(tessavi_use_test_pch target)
  if(TARGET tessavi_pch_tests)
    target_precompile_headers(${target} REUSE_FROM tessavi_pch_tests)
  endif()
endfunction()
