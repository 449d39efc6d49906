#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "httpserver/server_state.h"

namespace tavik::httpserver {

// Serves one accepted connection until it closes: reads requests one after another, renders
// each on the server's pool and writes the answers. The socket's executor must be a strand.
void StartConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);

// "1.2.3.4:5678" or "[::1]:5678"; an IPv4 peer on a dual-stack socket shows as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavik::httpserver
