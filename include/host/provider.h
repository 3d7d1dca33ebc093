// Factories through which the host creates drivers of a plug-in.
#pragma once

#include "host/host_api.h"

class SMDSPDevice;

class HOST_API Provider {
public:
    virtual ~Provider();
};

class HOST_API SMDSPDeviceProvider : public Provider {
public:
    ~SMDSPDeviceProvider() override;
    // Builds a new driver; the caller owns it and deletes it through its
    // virtual destructor.
    virtual SMDSPDevice* create() const = 0;
};
