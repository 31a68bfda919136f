// Broker caller check tests follow.
