// The two buffer hand-over interfaces that datagram transports and the
// binary packets of the messaging protocol share: a received packet's buffer
// given back to its owner, and the extra buffers a sender appends to a
// datagram. They live in core so that the transport and the packet library
// (and a stream that sits above both) use them without depending on each
// other.
#pragma once

// Gives a borrowed packet buffer back to its owner.
class IReturnablePacket {
 public:
  virtual void ReturnPacket() = 0;

 protected:
  ~IReturnablePacket() = default;
};

// Further buffers to append to a datagram's payload (index from 1).
class ITrailingBuffersProvider {
 public:
  // False when there is no buffer of that index.
  virtual bool GetTrailingBuffer(int iIndex, void** ppData, int* piLength) = 0;

 protected:
  ~ITrailingBuffersProvider() = default;
};
