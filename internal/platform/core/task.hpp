#pragma once
// Coroutine result type, without the rest of Asio.
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace lexgraph {
template <class T = void>
using Task = boost::asio::awaitable<T>;
}
