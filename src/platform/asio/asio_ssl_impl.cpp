// The one translation unit that holds the compiled implementation of Asio's
// SSL stream; every other unit sees only its declarations.
#include <boost/asio/ssl/impl/src.hpp>
