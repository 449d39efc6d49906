#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "httpserver/server_state.h"

namespace tavik::httpserver {

// An accepted connection's socket: its handlers run one at a time on its lane.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                     boost::asio::strand<boost::asio::io_context::executor_type>>;

// Serves one accepted connection until it closes: reads requests one after another, renders
// each on the thread that read it and writes the answers.
void StartConnection(Socket socket, std::shared_ptr<ServerState> state);

// "1.2.3.4:5678" or "[::1]:5678"; an IPv4 peer on a dual-stack socket shows as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tavik::httpserver
