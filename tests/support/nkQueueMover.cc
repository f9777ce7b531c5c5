/*
 * Moves queue messages in a child process, one command line at a time, until its input closes.
 */
#include "nkQueueMover.h"

#include <boost/interprocess/ipc/message_queue.hpp>

#include <vector>

nkChildProcess nkQueueMover(const std::string& queueName, std::size_t messageSize) {
  namespace bip = boost::interprocess;
  return nkChildProcess([queueName, messageSize](nkParentLink& parent) {
    bip::message_queue queue(bip::open_only, queueName.c_str());
    std::vector<char> message(messageSize);
    for (std::string line; parent.readLine(line);) {
      // "+3" sends three messages; a first character other than '+' receives. Both calls block on
      // a full or empty queue, which delays "done".
      for (int i = std::stoi(line.substr(1)); i > 0; --i) {
        bip::message_queue::size_type received = 0;
        unsigned int priority = 0;
        if (line[0] == '+') queue.send(message.data(), message.size(), 0);
        else queue.receive(message.data(), message.size(), received, priority);
      }
      parent.writeLine("done");
    }
    return 0;
  });
}
