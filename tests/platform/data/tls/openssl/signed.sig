0D c¥B‘B©º`“7ûlzN1T‘¥Ôfÿ
fèÚt#	»àr ∆¢º	mbTN%<œ(ºÑπ'ûvº®+*—CwY