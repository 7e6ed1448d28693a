#pragma once
// The one way into Asio/Beast: Boost 1.74's awaitable.hpp needs <utility> first.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lexgraph {
namespace asio = boost::asio;
}
