// First forms of the output stream connections: no row is kept until they
// are built.
#include "device/behaviour/MediaOutputStreamConnections.h"

CMediaOutputStreamConnections::~CMediaOutputStreamConnections() { Clear(); }
bool CMediaOutputStreamConnections::SetConnection(int, IDisconnectable*) { return false; }
bool CMediaOutputStreamConnections::DisconnectStream(int, bool) { return false; }
void CMediaOutputStreamConnections::Clear() {}
