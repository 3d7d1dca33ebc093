#pragma once

#include "host/provider.h"

// Builds one air-conditioner driver per configured unit.
class OrvaneKelvraProvider : public SMDSPDeviceProvider {
public:
    ~OrvaneKelvraProvider() override;
    SMDSPDevice* create() const override;
};
