// The cloud page: catalogue, news, support and publisher pairing.
