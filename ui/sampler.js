// The sampler's pads, banks and output.
