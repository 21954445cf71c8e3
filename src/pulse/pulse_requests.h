// The requests a libpulse watcher has out for objects' states, by the kind
// of object (`Facility`) and the server's index. At most one request per
// object is in flight: an event for an object whose request is out only
// marks it for one more, so a burst of changes costs a few requests and the
// last state always arrives. Watcher thread only.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>

namespace volknob {

template <typename Owner, typename Facility>
class PulseRequests {
 public:
  // One request for an object's state, until its answer ends: the userdata
  // of libpulse's callback.
  struct Request {
    Owner* self;
    uint32_t index;
    Facility facility;
  };

  // A new request for the object, or null when one is out already (the
  // object is then marked to be asked for again).
  Request* Begin(Owner* self, Facility facility, uint32_t index) {
    Marks& marks = marks_[facility];
    if (marks.inFlight.count(index) != 0) {
      marks.again.insert(index);
      return nullptr;
    }
    marks.inFlight.insert(index);
    requests_.push_front({self, index, facility});
    return &requests_.front();
  }

  // The request is over; true when the object changed meanwhile and wants
  // one more request.
  bool End(const Request& request) {
    Marks& marks = marks_[request.facility];
    const uint32_t index = request.index;
    requests_.remove_if([&request](const Request& each) { return &each == &request; });
    marks.inFlight.erase(index);
    return marks.again.erase(index) != 0;
  }

  // The object is gone: no more requests for it once the one out ends.
  void Removed(Facility facility, uint32_t index) { marks_[facility].again.erase(index); }

  // The connection ended: requests cut off with it never answer.
  void Disconnected() { requests_.clear(); }

  // The server is gone: forget every object.
  void ServerLost() { marks_.clear(); }

 private:
  struct Marks {
    std::set<uint32_t> inFlight;  // a request for its state is out
    std::set<uint32_t> again;     // changed again while that request was out
  };

  std::map<Facility, Marks> marks_;
  std::list<Request> requests_;  // in flight; a list, so each keeps its address
};

}  // namespace volknob
