// The one translation unit that holds the compiled Asio and Beast
// implementation; every other unit sees only their declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
