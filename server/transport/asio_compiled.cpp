// The compiled part of Asio and Beast, built once for the whole program: the build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for every target (the top
// CMakeLists.txt), so a file that includes their headers compiles only the templates it uses, and
// every executable that uses them links tovik_asio (through the transport layer, or directly).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
