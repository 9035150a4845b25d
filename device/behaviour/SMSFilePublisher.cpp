// First forms of the SMS file publisher: it queues and logs nothing until
// it is built.
#include "device/behaviour/SMSFilePublisher.h"

void CSMSFilePublisher::FilePublished(void*, const std::wstring&) {}
void CSMSFilePublisher::FileNotPublished(void*, int) {}
