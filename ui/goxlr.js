// The console: picture, status loop, volumes, routing, effects and lighting.
