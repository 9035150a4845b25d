// First forms of the SMS queue: it keeps nothing until it is built.
#include "device/behaviour/SMSMessageQueue.h"

void CSMSMessageQueue::Push(const SSMSMessageQueueEntry&) {}
bool CSMSMessageQueue::Pop(SSMSMessageQueueEntry&) { return false; }
int CSMSMessageQueue::GetCount() { return 0; }
